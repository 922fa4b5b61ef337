<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TavroTest</name>
    <message><source>&amp;Device</source><translation>设备(&amp;D)</translation></message>
    <message><source>&amp;Connect</source><translation>连接(&amp;C)</translation></message>
    <message><source>&amp;Diconnect</source><translation>断开(&amp;D)</translation></message>
    <message><source>tavro Sdk init failed</source><translation>tavro SDK 初始化失败</translation></message>
    <message><source>loading</source><translation>加载中</translation></message>
    <message><source>Retry</source><translation>重试</translation></message>
    <message><source>Not found device</source><translation>未找到设备</translation></message>
    <message><source>Not found devcie</source><translation>设备已断开</translation></message>
</context>
<context>
    <name>LoadingChaseWidget</name>
    <message><source>Cancel</source><translation>取消</translation></message>
</context>
<context>
    <name>LoadingChaseDialog</name>
    <message><source>&amp;Close</source><translation>关闭(&amp;C)</translation></message>
    <message><source>Press again to close this dialog box!</source><translation>再按一次关闭此对话框！</translation></message>
</context>
<context>
    <name>MessageChaseWidget</name>
    <message><source>&amp;Return</source><translation>返回(&amp;R)</translation></message>
</context>
<context>
    <name>TavroDeviceWidget</name>
    <message><source>Not found device</source><translation>未找到设备</translation></message>
    <message><source>DeviceOffline</source><translation>设备已离线</translation></message>
    <message><source>Evaluate</source><translation>评价</translation></message>
    <message><source>Message</source><translation>消息</translation></message>
    <message><source>Sign</source><translation>签名</translation></message>
    <message><source>Ad</source><translation>广告</translation></message>
    <message><source>Input</source><translation>输入</translation></message>
    <message><source>Setting</source><translation>设置</translation></message>
    <message><source>Resurce</source><translation>资源</translation></message>
</context>
<context>
    <name>TavroDeviceInfo</name>
    <message><source>ProduceModel</source><translation>产品型号</translation></message>
    <message><source>FirmwareVersion</source><translation>固件版本</translation></message>
    <message><source>SerialNumber</source><translation>序列号</translation></message>
    <message><source>ProduceTime</source><translation>生产时间</translation></message>
    <message><source>ScreenWidth</source><translation>屏幕宽度</translation></message>
    <message><source>ScreenHeight</source><translation>屏幕高度</translation></message>
</context>
<context>
    <name>_ResourceWidget</name>
    <message><source>resource</source><translation>资源</translation></message>
    <message><source>file</source><translation>文件</translation></message>
    <message><source>choose file</source><translation>选择文件</translation></message>
    <message><source>clear</source><translation>清除</translation></message>
    <message><source>clear input</source><translation>清除输入</translation></message>
    <message><source>Open File</source><translation>打开文件</translation></message>
    <message><source>open (*.gif *.pdf *.bmp *.jpg *.png *.html )</source><translation>打开 (*.gif *.pdf *.bmp *.jpg *.png *.html )</translation></message>
</context>
<context>
    <name>SignatureObserverWidget</name>
    <message><source>Cancel</source><translation>取消</translation></message>
</context>
<context>
    <name>SignResultDialog</name>
    <message><source>&amp;Save</source><translation>保存(&amp;S)</translation></message>
    <message><source>&amp;Close</source><translation>关闭(&amp;C)</translation></message>
    <message><source>Save File</source><translation>保存文件</translation></message>
    <message><source>format (*.png *.bmp *.jpg)</source><translation>格式 (*.png *.bmp *.jpg)</translation></message>
    <message><source>Not choose File</source><translation>未选择文件</translation></message>
    <message><source>Save success,file_name [%1]</source><translation>保存成功,文件名 [%1]</translation></message>
    <message><source>Save error</source><translation>保存失败</translation></message>
</context>
<context>
    <name>EvaluateWidget</name>
    <message><source>Data</source><translation>数据</translation></message>
    <message><source>Style</source><translation>样式</translation></message>
    <message><source>Timeout</source><translation>超时</translation></message>
    <message><source>Flags</source><translation>标志</translation></message>
    <message><source>UserInfo</source><translation>用户信息</translation></message>
    <message><source>TimerOff</source><translation>关闭计时</translation></message>
    <message><source>AudioOff</source><translation>关闭声音</translation></message>
    <message><source>&amp;Enter</source><translation>确定(&amp;E)</translation></message>
    <message><source>evaluate execing</source><translation>评价进行中</translation></message>
    <message><source>evaluate exec error[%1:%2]</source><translation>评价执行错误[%1:%2]</translation></message>
    <message><source>task exec erorr [%1:%2]</source><translation>任务执行错误 [%1:%2]</translation></message>
</context>
<context>
    <name>MessageWidget</name>
    <message><source>QCode</source><translation>二维码</translation></message>
    <message><source>Text</source><translation>文本</translation></message>
    <message><source>Gif</source><translation>动图</translation></message>
    <message><source>Photo</source><translation>图片</translation></message>
    <message><source>Html</source><translation>网页</translation></message>
    <message><source>PDF</source><translation>PDF</translation></message>
    <message><source>Video</source><translation>视频</translation></message>
    <message><source>Type</source><translation>类型</translation></message>
    <message><source>Title</source><translation>标题</translation></message>
    <message><source>Data</source><translation>数据</translation></message>
    <message><source>Backup</source><translation>背景</translation></message>
    <message><source>ViweTime</source><translation>显示时间</translation></message>
    <message><source>ExMessage</source><translation>附加消息</translation></message>
    <message><source>Flags</source><translation>标志</translation></message>
    <message><source>Timeout</source><translation>超时</translation></message>
    <message><source>ConfirmOff</source><translation>关闭确认</translation></message>
    <message><source>ViewOff</source><translation>关闭查看</translation></message>
    <message><source>TimerOff</source><translation>关闭计时</translation></message>
    <message><source>CallRetrun</source><translation>呼叫返回</translation></message>
    <message><source>AudioOff</source><translation>关闭声音</translation></message>
    <message><source>&amp;Enter</source><translation>确定(&amp;E)</translation></message>
    <message><source>please input data</source><translation>请输入数据</translation></message>
    <message><source>Message execing</source><translation>消息进行中</translation></message>
    <message><source>Message exec error[%1:%2]</source><translation>消息执行错误[%1:%2]</translation></message>
    <message><source>exec return %1</source><translation>执行返回 %1</translation></message>
</context>
<context>
    <name>SignWidget</name>
    <message><source>General</source><translation>普通</translation></message>
    <message><source>Group</source><translation>组</translation></message>
    <message><source>Type</source><translation>类型</translation></message>
    <message><source>Title</source><translation>标题</translation></message>
    <message><source>Name</source><translation>姓名</translation></message>
    <message><source>PenSize</source><translation>笔宽</translation></message>
    <message><source>Flags</source><translation>标志</translation></message>
    <message><source>Backgroud</source><translation>背景</translation></message>
    <message><source>ReadFile</source><translation>阅读文件</translation></message>
    <message><source>ReadTime</source><translation>阅读时间</translation></message>
    <message><source>Timeout</source><translation>超时</translation></message>
    <message><source>format</source><translation>格式</translation></message>
    <message><source>SignEcho</source><translation>签名回显</translation></message>
    <message><source>Check</source><translation>校验</translation></message>
    <message><source>NeedFile</source><translation>需要文件</translation></message>
    <message><source>MereSign</source><translation>仅签名</translation></message>
    <message><source>TimerOff</source><translation>关闭计时</translation></message>
    <message><source>CleanBtnOff</source><translation>关闭清除键</translation></message>
    <message><source>BackspaceOff</source><translation>关闭退格键</translation></message>
    <message><source>UserConfrim</source><translation>用户确认</translation></message>
    <message><source>ExtConfrim</source><translation>扩展确认</translation></message>
    <message><source>TimeoutOff</source><translation>关闭超时</translation></message>
    <message><source>AudioOff</source><translation>关闭声音</translation></message>
    <message><source>Exec</source><translation>执行</translation></message>
    <message><source>please choose read file</source><translation>请选择阅读文件</translation></message>
    <message><source>please name</source><translation>请输入姓名</translation></message>
    <message><source>task_exec error,%1:%2</source><translation>任务执行错误,%1:%2</translation></message>
    <message><source>Sign execing</source><translation>签名进行中</translation></message>
</context>
<context>
    <name>SettingWidget</name>
    <message><source>User</source><translation>用户</translation></message>
    <message><source>UserCode</source><translation>工号</translation></message>
    <message><source>UserName</source><translation>姓名</translation></message>
    <message><source>Star</source><translation>星级</translation></message>
    <message><source>position</source><translation>职位</translation></message>
    <message><source>DeptCode</source><translation>部门编号</translation></message>
    <message><source>DeptName</source><translation>部门名称</translation></message>
    <message><source>UserBackup</source><translation>用户背景</translation></message>
    <message><source>flags</source><translation>标志</translation></message>
    <message><source>UseAd</source><translation>使用广告</translation></message>
    <message><source>OtherData</source><translation>其他数据</translation></message>
    <message><source>log&amp;in</source><translation>登录(&amp;I)</translation></message>
    <message><source>log&amp;out</source><translation>登出(&amp;O)</translation></message>
    <message><source>please input user_code!</source><translation>请输入工号!</translation></message>
    <message><source>please input user_name!</source><translation>请输入姓名!</translation></message>
    <message><source>please input dept code!</source><translation>请输入部门编号!</translation></message>
    <message><source>please input dept name!</source><translation>请输入部门名称!</translation></message>
    <message><source>login success</source><translation>登录成功</translation></message>
    <message><source>login error %1</source><translation>登录错误 %1</translation></message>
    <message><source>task exec erorr [%1]</source><translation>任务执行错误 [%1]</translation></message>
    <message><source>login success,sesssion id--&gt;%1</source><translation>登录成功,会话号--&gt;%1</translation></message>
    <message><source>logout success,sesssion id--&gt;%1</source><translation>登出成功,会话号--&gt;%1</translation></message>
</context>
<context>
    <name>AdWidget</name>
    <message><source>ShowTime</source><translation>显示时间</translation></message>
    <message><source>ClickShowTime</source><translation>点击显示时间</translation></message>
    <message><source>Enter</source><translation>确定</translation></message>
    <message><source>task_exec error,%1:%2</source><translation>任务执行错误,%1:%2</translation></message>
    <message><source>Add</source><translation>添加</translation></message>
</context>
<context>
    <name>AdImageWidget</name>
    <message><source>Ad</source><translation>广告</translation></message>
    <message><source>Search exec error[%1:%2]</source><translation>搜索执行错误[%1:%2]</translation></message>
</context>
<context>
    <name>AdImageItemWidget</name>
    <message><source>ResourceGet exec error[%1:%2]</source><translation>获取资源执行错误[%1:%2]</translation></message>
</context>
<context>
    <name>ResourceWidget</name>
    <message><source>Search</source><translation>搜索</translation></message>
    <message><source>ID</source><translation>编号</translation></message>
    <message><source>type</source><translation>类型</translation></message>
    <message><source>Size</source><translation>大小</translation></message>
    <message><source>flags</source><translation>标志</translation></message>
    <message><source>Del</source><translation>删除</translation></message>
    <message><source>Add</source><translation>添加</translation></message>
    <message><source>Do you sure del it! [%1]</source><translation>确定删除吗! [%1]</translation></message>
    <message><source>Search exec error[%1:%2]</source><translation>搜索执行错误[%1:%2]</translation></message>
    <message><source>Delele exec error[%1:%2]</source><translation>删除执行错误[%1:%2]</translation></message>
</context>
<context>
    <name>ResourceAddDialog</name>
    <message><source>Type</source><translation>类型</translation></message>
    <message><source>file</source><translation>文件</translation></message>
    <message><source>protected</source><translation>保护</translation></message>
    <message><source>add</source><translation>添加</translation></message>
    <message><source>Open File</source><translation>打开文件</translation></message>
    <message><source>open (*.gif *.pdf *.bmp *.jpg *.html *.png)</source><translation>打开 (*.gif *.pdf *.bmp *.jpg *.html *.png)</translation></message>
    <message><source>file name not choose!</source><translation>未选择文件名!</translation></message>
    <message><source>file name %1 not exists!</source><translation>文件 %1 不存在!</translation></message>
    <message><source>file len [%d] too long max size--&gt;2M 
</source><translation>文件长度 [%d] 太长,最大--&gt;2M 
</translation></message>
    <message><source>add success
</source><translation>添加成功
</translation></message>
    <message><source>add error,ret--&gt;%1</source><translation>添加错误,ret--&gt;%1</translation></message>
    <message><source>exec return %1</source><translation>执行返回 %1</translation></message>
</context>
<context>
    <name>InputWidget</name>
    <message><source>Reordering</source><translation>乱序</translation></message>
    <message><source>TimerOff</source><translation>关闭计时</translation></message>
    <message><source>AudioOff</source><translation>关闭声音</translation></message>
    <message><source>Html</source><translation>网页</translation></message>
    <message><source>Pay</source><translation>支付</translation></message>
    <message><source>Number</source><translation>数字</translation></message>
    <message><source>Type</source><translation>类型</translation></message>
    <message><source>Title</source><translation>标题</translation></message>
    <message><source>flags</source><translation>标志</translation></message>
    <message><source>data</source><translation>数据</translation></message>
    <message><source>backup</source><translation>背景</translation></message>
    <message><source>Enter</source><translation>确定</translation></message>
    <message><source>Input execing</source><translation>输入进行中</translation></message>
</context>
</TS>
